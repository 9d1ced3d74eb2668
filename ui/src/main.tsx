import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { Root } from "./layout/Root";
import { installSidebarResize } from "./lib/sidebar";
import { startOnLoad } from "./lib/startup";
import { startBackgroundTimers } from "./lib/updates";

// Before the start-up sequence and whether or not the window is set up.
startBackgroundTimers();
installSidebarResize();
void startOnLoad();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
