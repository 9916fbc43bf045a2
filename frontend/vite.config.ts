import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { parse as parseYaml } from "yaml";

// MARLUNE_GALLERY=1 builds the page together with the component gallery that the browser tests
// use, into dist-gallery/; the shipped page (dist/) never contains the gallery.
const gallery = process.env.MARLUNE_GALLERY === "1";

// "file.yaml?data" imports the file's value, parsed when the bundle is built: the page then
// carries no YAML parser, which was a fifth of the script that every start parses and compiles.
function yamlData(): Plugin {
  return {
    name: "marlune-yaml-data",
    enforce: "pre",
    load(id) {
      const [file = "", query] = id.split("?", 2);
      if (query !== "data" || !file.endsWith(".yaml")) return null;
      this.addWatchFile(file);
      return `export default ${JSON.stringify(parseYaml(readFileSync(file, "utf8")))};`;
    },
  };
}

export default defineConfig({
  plugins: [react(), yamlData()],
  base: "./",
  build: {
    outDir: gallery ? "dist-gallery" : "dist",
    emptyOutDir: true,
    sourcemap: false,
    // The product icon stays a file of its own (the page's icon link names it); other small
    // assets follow the default.
    assetsInlineLimit: (file: string) => (file.includes("marlune-icon") && !file.includes("?raw") ? false : undefined),
    // The on-demand chunks (the updater and process adapters) are named like the main bundle.
    rollupOptions: {
      output: { chunkFileNames: "assets/index-[hash].js" },
      ...(gallery ? { input: { index: resolve(__dirname, "index.html"), gallery: resolve(__dirname, "gallery.html") } } : {}),
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "jsdom",
  },
});
