// SPDX-License-Identifier: LGPL-2.1-or-later
// bench_serve's browser viewer: headless Chromium (puppeteer-core) plays the
// server's page and reads the slave's frame number from each picture its
// <video> presents (requestVideoFrameCallback, through a canvas).
// Usage: node webrtc_latency.js URL SECONDS
// Prints one JSON line: {"first_ms": from the page's request to the first
// WebRTC picture, "frames": [[frame number, wall-clock ms of its presentation], ...]}.
'use strict';
const puppeteer = require('puppeteer-core');

const [url, seconds] = process.argv.slice(2);

(async () => {
    const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
                  '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
    if (process.getuid() === 0)
        args.push('--no-sandbox');
    const browser = await puppeteer.launch({executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                            headless: 'new', args});
    const page = await browser.newPage();
    const asked = Date.now();
    await page.goto(url, {waitUntil: 'domcontentloaded'});
    await page.waitForFunction(() => {
        const fig = document.querySelector('figure');
        return fig && fig.querySelector('.shows').textContent === 'WebRTC' && fig.querySelector('video').videoWidth > 0;
    }, {timeout: 30000, polling: 10});
    const firstMs = Date.now() - asked;
    const frames = await page.evaluate(ms => new Promise(resolve => {
        const video = document.querySelector('figure video');
        const w = video.videoWidth, h = video.videoHeight;
        // The slave's frame number: 32 blocks a bit each, the upper row against the lower.
        const bw = Math.floor(w / 32), bh = Math.max(2, Math.floor(h / 40));
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = 3 * bh;
        const ctx = canvas.getContext('2d', {willReadFrequently: true});
        const got = [];
        const grey = (d, x, y) => {
            const i = 4 * (y * w + x);
            return (d[i] + d[i + 1] + d[i + 2]) / 3;
        };
        const seen = (now, meta) => {
            ctx.drawImage(video, 0, 0, w, 3 * bh, 0, 0, w, 3 * bh);
            const d = ctx.getImageData(0, 0, w, 3 * bh).data;
            let v = 0, ok = true;
            for (let i = 0; i < 32 && ok; i++) {
                const x = i * bw + (bw >> 1);
                const a = grey(d, x, bh + (bh >> 1)), b = grey(d, x, 2 * bh + (bh >> 1));
                ok = Math.abs(a - b) >= 60;
                v = (v * 2) + (a > b ? 1 : 0);
            }
            if (ok)
                got.push([v, performance.timeOrigin + meta.presentationTime]);
            video.requestVideoFrameCallback(seen);
        };
        video.requestVideoFrameCallback(seen);
        setTimeout(() => resolve(got), ms);
    }), 1000 * Number(seconds));
    console.log(JSON.stringify({first_ms: firstMs, frames}));
    await page.goto('about:blank');
    await browser.close();
})().catch(e => {
    console.error('webrtc_latency: ' + e);
    process.exit(1);
});
