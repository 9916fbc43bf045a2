// The shell's process facility, loaded on demand by the settings page.
import { invokeRaw } from "./shell";

/** Starts the program again (after an installed update). */
export async function relaunch(): Promise<void> {
  await invokeRaw("plugin:process|restart");
}

/** Ends the program with the given exit status. */
export async function exit(code = 0): Promise<void> {
  await invokeRaw("plugin:process|exit", { code });
}
