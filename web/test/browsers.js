// The browser drivers of the browser and bundler tests, when npm installed
// them (npm ci in web/): puppeteer-core and the Chromium of
// @sparticuz/chromium, null each when missing.

async function optional(name) {
  try {
    return (await import(name)).default;
  } catch {
    return null;
  }
}

export const puppeteer = await optional('puppeteer-core');
export const sparticuz = await optional('@sparticuz/chromium');

// Chromium's switches for a closed machine (no network chatter, no first-run
// pages), with --no-sandbox only as root, where it will not start without it.
export function chromiumArgs(extra = []) {
  return [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extra];
}
