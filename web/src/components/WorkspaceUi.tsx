import type { ComponentProps, HTMLAttributes, ReactNode } from "react";

function cx(...parts: Array<string | false | null | undefined>): string {
  return parts.filter(Boolean).join(" ");
}

export function WorkspaceShell({ children }: { children: ReactNode }) {
  return (
    <div className="relative mx-auto flex h-full w-full max-w-[560px] flex-col overflow-hidden bg-neutral text-primary select-none">
      {/* The brand glow, faded out with a mask. A blur filter drew the same glow but had to be
          computed again for every repaint beneath its reach: the blinking caret of the
          sign-in field and the shift clock's every tick. */}
      <div
        aria-hidden="true"
        className="bg-velto pointer-events-none absolute top-0 -right-20 -left-20 h-[400px] opacity-[0.14] [mask-image:linear-gradient(to_bottom,black,rgb(0_0_0/0.5)_140px,transparent_400px)]"
      />
      <main className="relative flex-1 overflow-y-auto px-5 py-4">{children}</main>
    </div>
  );
}

type SectionProps = HTMLAttributes<HTMLElement> & { children: ReactNode; className?: string };

export function WorkspaceCard({ children, className, ...rest }: SectionProps) {
  return (
    <section
      {...rest}
      className={cx("rounded-xl bg-surface-panel p-5 shadow-card-violet", className)}
    >
      {children}
    </section>
  );
}

type Variant = "primary" | "secondary" | "danger";

const VARIANTS: Record<Variant, string> = {
  primary: "bg-brand text-white",
  secondary:
    "border border-border-subtle bg-white text-primary hover:border-periwinkle hover:text-brand",
  danger: "border border-danger/40 bg-danger-bg text-danger",
};

export function WorkspaceButton({
  variant = "primary",
  type = "button",
  className,
  ...rest
}: ComponentProps<"button"> & { variant?: Variant }) {
  return (
    <button
      {...rest}
      type={type}
      className={cx(
        "inline-flex min-h-11 items-center justify-center gap-2 rounded-full px-5 text-[15px] font-semibold transition active:scale-[0.97] disabled:cursor-not-allowed disabled:opacity-45",
        VARIANTS[variant],
        className,
      )}
    />
  );
}

export function WorkspaceHeading({ children }: { children: ReactNode }) {
  return <h1 className="text-[22px] leading-7 font-bold tracking-[-0.04em]">{children}</h1>;
}

export function WorkspaceCopy({ children, className }: { children: ReactNode; className?: string }) {
  return <p className={cx("text-[15px] leading-normal text-secondary", className)}>{children}</p>;
}

export function WorkspaceHint({ children }: { children: ReactNode }) {
  return <p className="mt-3.5 text-center text-[13px] leading-5 text-text-muted">{children}</p>;
}

const DOT_TONES = {
  success: "bg-cyan",
  warning: "bg-warning",
  muted: "bg-border-strong",
  danger: "bg-danger",
} as const;

export function StatusDot({ tone }: { tone: keyof typeof DOT_TONES }) {
  return <span aria-hidden="true" className={cx("inline-block h-2 w-2 rounded-full", DOT_TONES[tone])} />;
}

export function LoadingSpinner({ className = "h-4 w-4 border-2" }: { className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={cx(
        "inline-block animate-spin rounded-full border-current border-t-transparent motion-reduce:animate-none",
        className,
      )}
    />
  );
}
