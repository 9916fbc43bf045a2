/** Replaces the first occurrence of each "{placeholder}" in turn; values are inserted unchanged. */
export function fillText(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    out = out.replace(`{${name}}`, () => String(value));
  }
  return out;
}
