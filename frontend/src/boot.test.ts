import { describe, expect, it } from "vitest";

describe("boot", () => {
  // Importing the entry module transforms the whole page first: seconds on a loaded machine.
  it("stops when the page has no root element", { timeout: 30_000 }, async () => {
    document.body.innerHTML = "<div id=\"other\"></div>";
    await expect(import("./main")).rejects.toThrow("Marlune root element is missing");
  });
});
