import { defineConfig } from 'vitest/config';
import tailwindcss from '@tailwindcss/vite';

// The build goes into the build folder (CMake passes --outDir); the shell embeds it.
export default defineConfig({
  plugins: [tailwindcss()],
  build: { target: 'es2022', reportCompressedSize: false },
  test: { environment: 'jsdom', include: ['src/**/*.test.{ts,tsx}'] },
});
