import type { ReactNode } from "react";

const accents = {
  blue: "border-accent-blue/40",
  green: "border-accent-green/40",
  orange: "border-accent-orange/40",
  red: "border-accent-red/40",
};

export function Card({ accent, className, children }: { accent?: keyof typeof accents; className?: string; children: ReactNode }) {
  return (
    <section className={`rounded-lg border bg-surface p-6 ${accent ? accents[accent] : "border-border"} ${className ?? ""}`}>
      {children}
    </section>
  );
}
