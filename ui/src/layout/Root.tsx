// Chooses between the splash screen, the setup wizard and the main layout,
// following appState at every moment.
import { QueryClientProvider } from "@tanstack/react-query";
import { HashRouter, Navigate, Route, Routes } from "react-router";
import { ToastStack } from "../components/Toasts";
import { Splash } from "../components/Splash";
import { appState } from "../lib/appState";
import { queryClient } from "../lib/queries";
import { useStore } from "../lib/store";
import { ApplicationsPage } from "../pages/applications/ApplicationsPage";
import { AgentsPage } from "../pages/agents/AgentsPage";
import { DashboardPage } from "../pages/dashboard/DashboardPage";
import { FilesPage } from "../pages/files/FilesPage";
import { GraphPage } from "../pages/graph/GraphPage";
import { FactsPage } from "../pages/facts/FactsPage";
import { SettingsPage } from "../pages/settings/SettingsPage";
import { TasksPage } from "../pages/tasks/TasksPage";
import { SetupWizard } from "../wizard/SetupWizard";
import { MainLayout } from "./MainLayout";

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<MainLayout />}>
        <Route path="/dashboard" element={<DashboardPage />} />
        <Route path="/files" element={<FilesPage />} />
        <Route path="/tasks" element={<TasksPage />} />
        <Route path="/facts" element={<FactsPage />} />
        <Route path="/jobs" element={<ApplicationsPage />} />
        <Route path="/graph" element={<GraphPage />} />
        <Route path="/agents" element={<AgentsPage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/agent" element={<Navigate to="/agents" replace />} />
        <Route path="/setup" element={<Navigate to="/agents" replace />} />
        <Route path="/" element={<Navigate to="/dashboard" replace />} />
        <Route path="*" element={null} />
      </Route>
    </Routes>
  );
}

// Page changes are drawn at once (no transition): as transitions they waited
// behind every update of the lists while a big folder was being indexed.
export function Root() {
  const { isLoading, isConfigured } = useStore(appState);
  return (
    <QueryClientProvider client={queryClient}>
      {isLoading ? (
        <Splash />
      ) : !isConfigured ? (
        <>
          <SetupWizard />
          <ToastStack />
        </>
      ) : (
        <HashRouter useTransitions={false}>
          <AppRoutes />
          <ToastStack />
        </HashRouter>
      )}
    </QueryClientProvider>
  );
}
