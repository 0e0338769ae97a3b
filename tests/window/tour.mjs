// scripts/run without a display: drives the real window under Xvfb as a user would (sign in,
// connect, a page through the proxy, disconnect, quit) and saves what the window showed as
// PNG files.  node tour.mjs <email> <password> <url through the proxy> <folder for pictures>
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { Proc, tempDir, startProgram, mainWindowMapped, openPage, screenshot, xdotool } from './harness.mjs';

const [email, password, url, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });

function crc32(buf) {
  let c = ~0;
  for (const byte of buf) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

function png({ width, height, pixels }) {
  const raw = Buffer.alloc(height * (width * 3 + 1));
  pixels.forEach(([r, g, b], i) => {
    const y = Math.floor(i / width);
    const at = y * (width * 3 + 1) + 1 + (i % width) * 3;
    raw[at] = r;
    raw[at + 1] = g;
    raw[at + 2] = b;
  });
  const chunk = (kind, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(kind), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const wm = new Proc('openbox', []);
const tray = new Proc('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '40', '--height', '40']);
await xdotool('search', '--sync', '--class', 'trayer');
const home = tempDir();
const program = startProgram(home.dir);
try {
  const win = await mainWindowMapped();
  const page = await openPage(program);
  const save = async (name) => {
    await page.evaluate('new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))');
    writeFileSync(join(shots, name), png(await screenshot(win.id)));
    console.log(`   窗口截图 ${join(shots, name)}`);
  };
  await page.until(`!document.getElementById('login-view').hidden`);
  console.log('== 窗口已打开，显示登录页');
  await save('1-login.png');
  await page.evaluate(`(() => {
    document.getElementById('email').value = ${JSON.stringify(email)};
    document.getElementById('password').value = ${JSON.stringify(password)};
    document.getElementById('login-btn').click();
  })()`);
  await page.until(`!document.getElementById('main-view').hidden`);
  console.log(`== 已登录 ${email}`);
  await save('2-signed-in.png');
  await page.evaluate(`document.getElementById('connect-btn').click()`);
  await page.until(`document.getElementById('status-text').textContent === '已连接'`);
  console.log('== 已连接');
  const body = execFileSync('curl', ['-s', '--max-time', '20', '-x', 'http://127.0.0.1:17890', url]).toString();
  console.log(`== 经由代理取得 ${url}: ${body.replace(/<[^>]+>/g, ' ').trim()}`);
  await save('3-connected.png');
  await page.evaluate(`document.getElementById('connect-btn').click()`);
  await page.until(`document.getElementById('status-text').textContent === '未连接'`);
  console.log('== 已断开');
  await page.close();
} finally {
  const ended = await program.stop();
  console.log(`== 退出 (状态 ${ended.code})`);
  for (const line of program.text.err.split('\n')) if (line.includes('system tool:')) console.log(`   ${line}`);
  await tray.stop();
  await wm.stop();
  home.remove();
}
