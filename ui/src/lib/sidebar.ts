// Sidebar collapsing: follows the window's width until the user toggles it.
import { createStore } from "./store";

const NARROW_PX = 1180;

export const sidebarState = createStore({
  sidebarCollapsed: typeof window !== "undefined" && window.innerWidth < NARROW_PX,
  toggledByHand: false,
});

export function toggleSidebar(): void {
  const { sidebarCollapsed } = sidebarState.get();
  sidebarState.set({ sidebarCollapsed: !sidebarCollapsed, toggledByHand: true });
}

export function followWindowWidth(width: number): void {
  if (sidebarState.get().toggledByHand) return;
  sidebarState.update({ sidebarCollapsed: width < NARROW_PX });
}

let installed = false;
export function installSidebarResize(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("resize", () => followWindowWidth(window.innerWidth));
}
