import { useState, type FormEvent } from "react";
import { VeltoLogo } from "../components/VeltoLogo";
import { LoadingSpinner, WorkspaceButton, WorkspaceCard, WorkspaceShell } from "../components/WorkspaceUi";
import type { SignInCredentials } from "./authController";

const FIELD_CLASS =
  "rounded-xl border border-border-subtle bg-white px-4 py-3 text-[15px] font-normal outline-none select-text focus:border-periwinkle";

export interface SignInPageProps {
  onSignIn: (credentials: SignInCredentials) => void | Promise<void>;
  onSignInWithVelto: () => void | Promise<void>;
  signInLoading: boolean;
  veltoSignInLoading: boolean;
}

export function SignInPage({
  onSignIn,
  onSignInWithVelto,
  signInLoading,
  veltoSignInLoading,
}: SignInPageProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const empty = email === "" || password === "";

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (empty || signInLoading) return;
    void onSignIn({ email, password });
  };

  return (
    <WorkspaceShell>
      <div className="flex min-h-full flex-col justify-center">
        <WorkspaceCard className="w-full px-7 py-8">
          <div className="flex items-center gap-3">
            <VeltoLogo className="h-11 w-11" />
            <h1 className="text-[28px] font-bold tracking-[-0.05em]">Velto Workspace</h1>
          </div>
          <WorkspaceButton
            className="mt-6 w-full"
            onClick={() => void onSignInWithVelto()}
            disabled={veltoSignInLoading}
            aria-busy={veltoSignInLoading || undefined}
          >
            {veltoSignInLoading ? (
              <>
                <LoadingSpinner />
                Waiting for browser...
              </>
            ) : (
              "Sign in with Velto"
            )}
          </WorkspaceButton>
          <div aria-hidden="true" className="my-6 flex items-center gap-3">
            <span className="h-px flex-1 bg-border-subtle" />
            <span className="text-[11px] font-semibold tracking-[0.18em] text-text-muted uppercase">
              Or use credentials
            </span>
            <span className="h-px flex-1 bg-border-subtle" />
          </div>
          <form onSubmit={submit} className="flex flex-col gap-4" noValidate>
            <label className="flex flex-col gap-1.5 text-sm font-medium">
              Workspace Email
              <input
                type="email"
                required
                autoFocus
                autoComplete="email"
                placeholder="you@company.com"
                value={email}
                onChange={(event) => setEmail(event.target.value)}
                className={FIELD_CLASS}
              />
            </label>
            <label className="flex flex-col gap-1.5 text-sm font-medium">
              Password
              <input
                type="password"
                required
                autoComplete="current-password"
                placeholder="Enter your password"
                value={password}
                onChange={(event) => setPassword(event.target.value)}
                className={FIELD_CLASS}
              />
            </label>
            <WorkspaceButton
              type="submit"
              variant="secondary"
              className="w-full"
              disabled={signInLoading || empty}
              aria-busy={signInLoading || undefined}
            >
              {signInLoading ? (
                <>
                  <LoadingSpinner />
                  Authenticating...
                </>
              ) : (
                "Sign In"
              )}
            </WorkspaceButton>
          </form>
        </WorkspaceCard>
        <p className="mx-auto mt-5 max-w-96 text-center text-sm text-secondary">
          Use your Workspace credentials. While you are clocked in, Velto Workspace follows your
          main screen so your End of Day report can be drafted for you.
        </p>
      </div>
    </WorkspaceShell>
  );
}
