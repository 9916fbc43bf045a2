import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";

// MARLUNE_GALLERY=1 builds the page together with the component gallery that the browser tests
// use, into dist-gallery/; the shipped page (dist/) never contains the gallery.
const gallery = process.env.MARLUNE_GALLERY === "1";

export default defineConfig({
  plugins: [react()],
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
