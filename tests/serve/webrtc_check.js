// SPDX-License-Identifier: LGPL-2.1-or-later
// Headless Chromium, driven by puppeteer-core, plays the server's page as a
// user's browser does, and says what it saw as one line of JSON.
// Usage: node webrtc_check.js URL PICTURE.png END [USER PASSWORD]
//   URL      the page; its first camera's view is watched
//   PICTURE  where the picture the <video> presents is written, as drawn on a canvas
//   END      how the viewer leaves: "leave" (navigates away: the page ends its
//            session itself), "vanish" (the browser is killed: no word to the
//            server) or "hold" (stays up to 90 s for the view to fall back to
//            MJPEG and then show WebRTC again, and says so in a second line:
//            {"fell_back": the caption then, "again": true or false})
// The line: {"shows": what the page says it shows, "frames": pictures presented
// in 3 s (requestVideoFrameCallback), "width", "height", "candidates": the
// server's ICE candidates' addresses from its answer, "first_ms": from the
// page's request to the first presented picture}.
'use strict';
const fs = require('fs');
const puppeteer = require('puppeteer-core');

const [url, picture, end, user, password] = process.argv.slice(2);
const fail = why => {
    console.error('webrtc_check: ' + why);
    process.exit(1);
};

(async () => {
    const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
                  '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
    if (process.getuid() === 0)
        args.push('--no-sandbox');
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: 'new',
        args,
        userDataDir: picture + '.profile',
    });
    const page = await browser.newPage();
    if (user)
        await page.authenticate({username: user, password});
    const answers = [];
    page.on('response', async r => {
        if (r.request().method() === 'POST' && /\/whep$/.test(new URL(r.url()).pathname))
            answers.push(r.status() === 201 ? await r.text() : 'status ' + r.status());
    });
    const asked = Date.now();
    await page.goto(url, {waitUntil: 'domcontentloaded'});
    // The first camera's view, once the page says it shows WebRTC and a picture has come.
    const shown = await page.waitForFunction(() => {
        const fig = document.querySelector('figure');
        const video = fig && fig.querySelector('video');
        const shows = fig && fig.querySelector('.shows');
        return video && shows && shows.textContent.startsWith('WebRTC') && video.videoWidth > 0 && !video.hidden;
    }, {timeout: 20000, polling: 50}).then(() => true, () => false);
    const firstMs = Date.now() - asked;
    const shows = await page.evaluate(() => (document.querySelector('figure .shows') || {}).textContent || '');
    if (!shown)
        fail('the page shows "' + shows + '", not WebRTC, after 20 s; answers: ' + JSON.stringify(answers));
    const seen = await page.evaluate(() => new Promise(resolve => {
        const video = document.querySelector('figure video');
        let frames = 0;
        const count = () => {
            frames++;
            video.requestVideoFrameCallback(count);
        };
        video.requestVideoFrameCallback(count);
        setTimeout(() => {
            const canvas = document.createElement('canvas');
            canvas.width = video.videoWidth;
            canvas.height = video.videoHeight;
            canvas.getContext('2d').drawImage(video, 0, 0);
            resolve({frames, width: video.videoWidth, height: video.videoHeight, png: canvas.toDataURL('image/png')});
        }, 3000);
    }));
    fs.writeFileSync(picture, Buffer.from(seen.png.split(',')[1], 'base64'));
    const candidates = [];
    for (const sdp of answers)
        for (const line of sdp.split(/\r?\n/))
            if (line.startsWith('a=candidate:'))
                candidates.push(line.split(' ')[4]);
    console.log(JSON.stringify(
        {shows, frames: seen.frames, width: seen.width, height: seen.height, candidates, first_ms: firstMs}));
    if (end === 'hold') {
        const caption = () => page.evaluate(() => document.querySelector('figure .shows').textContent);
        const until = async (test, ms) => {
            for (const t = Date.now(); Date.now() - t < ms; await new Promise(r => setTimeout(r, 100)))
                if (test(await caption()))
                    return true;
            return false;
        };
        await until(text => !text.startsWith('WebRTC'), 60000);
        const fellBack = await caption();
        const again = await until(text => text.startsWith('WebRTC'), 30000);
        console.log(JSON.stringify({fell_back: fellBack, again}));
    }
    if (end === 'vanish') {
        browser.process().kill('SIGKILL');
        process.exit(0);
    }
    await page.goto('about:blank');
    await browser.close();
})().catch(e => fail(String(e)));
