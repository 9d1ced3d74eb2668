// One served build and one browser for a page test file: started before its
// first test and closed after its last. The returned opener gives each test
// its own page with the fake shell installed.
import { afterAll, beforeAll } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, openApp, serveDist, type AppPage, type OpenOptions, type Served } from "../pages/harness";

export function usePageSession(): (options?: OpenOptions) => Promise<AppPage> {
  let browser: Browser | undefined;
  let served: Served | undefined;
  beforeAll(async () => {
    served = await serveDist();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });
  return (options) => {
    if (!browser || !served) throw new Error("the page session did not start");
    return openApp(browser, served, options);
  };
}
