import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // The shell serves the page from its own scheme at the root, so absolute root paths work
  // there and on the loopback server the end-to-end tests use.
  base: "/",
  build: {
    outDir: "dist",
    sourcemap: true,
    // One script and one style sheet: the shell embeds every file, and a single module
    // keeps the content-security policy's script hash to one entry.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        // The map still lets crash reports name lines, but the shipped program does not
        // carry the page's source text.
        sourcemapExcludeSources: true,
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? "";
          if (name.endsWith(".css")) return "assets/index-[hash][extname]";
          if (name.startsWith("league-spartan-latin")) return "assets/league-spartan-latin-[hash][extname]";
          return "assets/[name]-[hash][extname]";
        },
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Tests wait for what they expect, not for time: on a machine busy with other builds a
    // rendering test can take far longer than Vitest's 5 s default without being wrong.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
