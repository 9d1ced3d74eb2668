// Border, background and text of each task status.
const styles: Record<string, string> = {
  Active: "border-accent-blue/50 bg-[#0f3d5e] text-accent-blue",
  Completed: "border-accent-green/50 bg-[#1b3a2f] text-accent-green",
  Blocked: "border-accent-red/50 bg-[#3a1b1b] text-accent-red",
  Deferred: "border-accent-orange/50 bg-[#3a2c1b] text-accent-orange",
};

export const statusStyle = (status: string) => styles[status] ?? "border-border bg-base text-ink-faint";
export const chosenChip = "border-accent-blue bg-[#0f3d5e] text-accent-blue";
export const plainChip = "border-border bg-base text-ink-faint hover:text-ink";
