import { describe, expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import { App } from "./App";

describe("App", () => {
  it("renders the placeholder root", () => {
    expect(renderToString(<App />)).toContain("Marlune");
  });
});
