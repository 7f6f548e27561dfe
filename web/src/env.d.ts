/// <reference types="vite/client" />

declare const __QZ_WEBSITE_ORIGIN__: string

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
