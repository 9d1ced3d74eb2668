// Every icon of the interface, chosen by name.
import ArrowRight from "lucide-react/icons/arrow-right";
import ArrowUpDown from "lucide-react/icons/arrow-up-down";
import ArrowUpFromLine from "lucide-react/icons/arrow-up-from-line";
import Bell from "lucide-react/icons/bell";
import Bot from "lucide-react/icons/bot";
import Check from "lucide-react/icons/check";
import ChevronDown from "lucide-react/icons/chevron-down";
import ChevronUp from "lucide-react/icons/chevron-up";
import CircleCheck from "lucide-react/icons/circle-check";
import CircleCheckBig from "lucide-react/icons/circle-check-big";
import CircleX from "lucide-react/icons/circle-x";
import Clock from "lucide-react/icons/clock";
import Copy from "lucide-react/icons/copy";
import ExternalLink from "lucide-react/icons/external-link";
import FolderOpen from "lucide-react/icons/folder-open";
import Hourglass from "lucide-react/icons/hourglass";
import LayoutDashboard from "lucide-react/icons/layout-dashboard";
import Link from "lucide-react/icons/link";
import ListChecks from "lucide-react/icons/list-checks";
import Lock from "lucide-react/icons/lock";
import MessageSquare from "lucide-react/icons/message-square";
import Plug from "lucide-react/icons/plug";
import RefreshCw from "lucide-react/icons/refresh-cw";
import Search from "lucide-react/icons/search";
import Send from "lucide-react/icons/send";
import Settings from "lucide-react/icons/settings";
import Share2 from "lucide-react/icons/share-2";
import Square from "lucide-react/icons/square";
import SquareCheckBig from "lucide-react/icons/square-check-big";
import Trash2 from "lucide-react/icons/trash-2";
import TriangleAlert from "lucide-react/icons/triangle-alert";
import X from "lucide-react/icons/x";
import type { LucideIcon } from "lucide-react";

export const iconMap = {
  dashboard: LayoutDashboard,
  files: FolderOpen,
  tasks: ListChecks,
  facts: CircleCheckBig,
  applications: Send,
  graph: Share2,
  agents: Bot,
  settings: Settings,
  sync: RefreshCw,
  transfer: ArrowUpDown,
  plug: Plug,
  bell: Bell,
  busy: Hourglass,
  clock: Clock,
  update: ArrowUpFromLine,
  success: CircleCheck,
  failure: CircleX,
  warning: TriangleAlert,
  search: Search,
  copy: Copy,
  close: X,
  check: Check,
  trash: Trash2,
  lock: Lock,
  link: Link,
  chat: MessageSquare,
  externalLink: ExternalLink,
  arrowRight: ArrowRight,
  sortAsc: ChevronUp,
  sortDesc: ChevronDown,
  checkboxOn: SquareCheckBig,
  checkboxOff: Square,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof iconMap;
export type IconSize = "xs" | "sm" | "md" | "lg" | "xl";

const pixels: Record<IconSize, number> = { xs: 12, sm: 16, md: 20, lg: 24, xl: 40 };

export function Icon({ name, size = "md", className, title }: { name: IconName; size?: IconSize; className?: string; title?: string }) {
  const Picture = iconMap[name];
  const label = title ? { role: "img", "aria-label": title, "aria-hidden": false } : { "aria-hidden": true };
  return (
    <Picture
      size={pixels[size]}
      strokeWidth={size === "xl" ? 1.5 : 2}
      className={`inline-block shrink-0 ${className ?? ""}`}
      style={{ verticalAlign: "-0.15em" }}
      {...label}
    >
      {title ? <title>{title}</title> : null}
    </Picture>
  );
}
