// The package with the wasm inside its JavaScript (krelcom/inline), for
// bundlers that do not copy the .wasm files that new URL(..., import.meta.url)
// names (esbuild): larger, and the same API and bytes.
import { useInlineModules } from './index.js';

useInlineModules(async (simd) => {
  const glue = simd ? await import('../dist/krel_simd_inline.js') : await import('../dist/krel_scalar_inline.js');
  return glue.default({ print: () => {}, printErr: () => {} });
});

export * from './index.js';
