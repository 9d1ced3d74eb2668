import { ActivityMenu } from "../header/ActivityMenu";
import { ConnectorMenu } from "../header/ConnectorMenu";
import { NotificationBell } from "../header/NotificationBell";
import { SearchBox } from "./SearchBox";

export function Header() {
  return (
    <header className="sticky top-0 z-20 flex h-16 shrink-0 items-center gap-3 border-b border-border bg-surface px-4">
      <SearchBox />
      <div className="flex items-center gap-1">
        <ActivityMenu />
        <ConnectorMenu />
        <NotificationBell />
      </div>
    </header>
  );
}
