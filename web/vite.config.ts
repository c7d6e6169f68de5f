import { defineConfig } from 'vitest/config';
import tailwindcss from '@tailwindcss/vite';

// The build goes into the build folder (CMake passes --outDir); the shell embeds it.
export default defineConfig({
  plugins: [tailwindcss()],
  build: { target: 'es2022', reportCompressedSize: false },
  // A case that mounts the whole phone app takes 3 s on a quiet machine; CI's loaded two
  // cores can double that, past vitest's default of 5 s.
  test: { environment: 'jsdom', include: ['src/**/*.test.{ts,tsx}'], testTimeout: 30000 },
});
