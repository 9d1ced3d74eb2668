export function AppLogo({ size, className }: { size: number; className?: string }) {
  return <img src="/app-icon.png" alt="Rodazavur Adure" width={size} height={size} className={className} />;
}
