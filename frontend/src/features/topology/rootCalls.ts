/** Calls one of the root's callbacks without waiting for it: the root reports its failures itself. */
export function callSafely(call: () => Promise<unknown>): void {
  void call().catch(() => undefined);
}
