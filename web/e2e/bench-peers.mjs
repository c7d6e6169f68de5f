// What the by-hand page benches share: nginx on loopback as the peer, and the summary lines.
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/**
 * nginx serving `root` on 127.0.0.1, its configuration and temporary files in `folder`;
 * `server` adds lines to its server block. Resolves with its URL and a stop.
 */
export async function startNginx(folder, root, server = '') {
  const port = await freePort();
  writeFileSync(join(folder, 'nginx.conf'), `
daemon off;
worker_processes 1;
pid ${folder}/nginx.pid;
error_log ${folder}/error.log;
events {}
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path ${folder};
  proxy_temp_path ${folder};
  fastcgi_temp_path ${folder};
  uwsgi_temp_path ${folder};
  scgi_temp_path ${folder};
  server {
    listen 127.0.0.1:${port};
    root ${root};
    ${server}
  }
}
`);
  const nginx = spawn('/usr/sbin/nginx', ['-c', join(folder, 'nginx.conf'), '-p', folder], { stdio: 'inherit' });
  await new Promise((resolve) => setTimeout(resolve, 500));
  return { url: `http://127.0.0.1:${port}/`, stop: () => nginx.kill('SIGTERM') };
}

// The median and p90 of each list, the ratio of the first two medians, and the load.
export function printResults(results) {
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const p90 = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length * 0.9)];
  for (const [name, list] of Object.entries(results)) {
    console.log(`${name}: median ${median(list).toFixed(1)} ms, p90 ${p90(list).toFixed(1)} ms over ${list.length} loads`);
  }
  const [ours, theirs] = Object.values(results);
  console.log(`ratio of medians: ${(median(ours) / median(theirs)).toFixed(2)}`);
  console.log(execFileSync('uptime').toString().trim());
}
