import { useEffect } from "react";
import { Outlet } from "react-router";
import { ChunkViewer } from "../components/ChunkViewer";
import { AccessRequestBanner } from "../header/AccessRequests";
import { StatusBanners } from "../header/StatusBanners";
import { PathsDialog } from "../pages/settings/PathsDialog";
import { subscribeToEvents } from "../lib/events";
import { Header } from "./Header";
import { Sidebar } from "./Sidebar";

export function MainLayout() {
  useEffect(() => subscribeToEvents(), []);
  return (
    <div className="flex h-dvh overflow-hidden">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col">
        <Header />
        <StatusBanners />
        <AccessRequestBanner />
        <main className="min-h-0 flex-1 overflow-y-auto overflow-x-hidden p-4 sm:p-6">
          <Outlet />
        </main>
      </div>
      <ChunkViewer />
      <PathsDialog />
    </div>
  );
}
