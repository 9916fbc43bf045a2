import { describe, expect, it } from "vitest";

describe("boot", () => {
  it("stops when the page has no root element", async () => {
    document.body.innerHTML = "<div id=\"other\"></div>";
    await expect(import("./main")).rejects.toThrow("Marlune root element is missing");
  });
});
