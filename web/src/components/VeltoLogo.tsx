import logoUrl from "../assets/velto-icon.svg";

export function VeltoLogo({ className = "h-9 w-9" }: { className?: string }) {
  return <img src={logoUrl} alt="" aria-hidden="true" className={className} draggable={false} />;
}
