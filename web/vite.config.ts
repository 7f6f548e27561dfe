import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The native shell embeds exactly these three files under fixed request paths,
// so the names must not follow the content hash and nothing else may be emitted.
const SCRIPT_FILE = 'assets/index-DZo-XApj.js'
const STYLE_FILE = 'assets/index-BMs8Puf5.css'

// The maker's web site, whose feature-request pages the page opens. Only an
// https origin is accepted: the page promises the user a secure link.
const websiteOrigin = (process.env.QZ_WEBSITE_ORIGIN || 'https://www.orvandale.com').replace(/\/+$/, '')
if (!/^https:\/\/[^/?#\s]+$/.test(websiteOrigin)) {
  throw new Error(`QZ_WEBSITE_ORIGIN must be an https origin such as https://www.example.com, not "${websiteOrigin}"`)
}

export default defineConfig({
  plugins: [vue()],
  base: '/',
  // The native shell's development build loads the page from here.
  server: { host: '127.0.0.1', port: 1430, strictPort: true },
  define: {
    __QZ_WEBSITE_ORIGIN__: JSON.stringify(websiteOrigin),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: () => true,
    modulePreload: { polyfill: false },
    copyPublicDir: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: SCRIPT_FILE,
        chunkFileNames: SCRIPT_FILE,
        assetFileNames: (asset) => (asset.names.some((n) => n.endsWith('.css')) ? STYLE_FILE : 'assets/[name][extname]'),
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/__tests__/**/*.test.ts'],
  },
})
