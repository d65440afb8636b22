// SPDX-License-Identifier: LGPL-2.1-or-later
// An ONVIF recorder's view of zkcam-serve, through npm's onvif client (Profile S):
// finds the device by a probe directed at 127.0.0.1, logs in with a WS-Security
// digest token, and prints what a recorder takes from it, one line each:
//   device URN XADDR
//   profile TOKEN ENCODING WIDTHxHEIGHT STREAM-URI SNAPSHOT-URI
// Or, with "refused", the faults of a wrong password and of a replayed token.
// Usage: node onvif_client.js MODULES DISCOVERY-PORT USER PASSWORD [refused]
'use strict';
const [modules, port, user, password, mode] = process.argv.slice(2);
const dgram = require('dgram');
const http = require('http');
const crypto = require('crypto');
const onvif = require(modules + '/onvif');

// Every datagram goes to the server's directed-probe port on the loopback,
// whatever group the library would send it to: nothing leaves this machine.
const send = dgram.Socket.prototype.send;
dgram.Socket.prototype.send = function (msg, offset, length, _port, _address, cb) {
    return send.call(this, msg, offset, length, Number(port), '127.0.0.1', cb);
};

const fail = (why) => {
    console.log('FAIL ' + why);
    process.exit(1);
};
setTimeout(() => fail('no end within 60 s'), 60000).unref();

// The device as the probe found it: its endpoint and service URLs, and a
// client of it that logs in when told to (none before).
function discover() {
    return new Promise((resolve) => {
        onvif.Discovery.probe({ timeout: 3000, resolve: false }, (err, found) => {
            if (!found || found.length !== 1)
                fail('discovery: ' + (found ? found.length : 0) + ' devices; ' + (err ? String(err) : ''));
            const match = found[0].probeMatches.probeMatch;
            const xaddrs = match.XAddrs.split(' ').map((u) => new URL(u));
            const cam = new onvif.Cam({ hostname: xaddrs[0].hostname, port: xaddrs[0].port, path: xaddrs[0].pathname,
                autoconnect: false });
            resolve({ cam, urn: match.endpointReference.address, xaddrs });
        });
    });
}

function connect(cam, pass) {
    return new Promise((resolve) => {
        cam.username = user;
        cam.password = pass;
        cam.connect((err) => resolve(err));
    });
}

const call = (cam, fn, ...args) =>
    new Promise((resolve, reject) => cam[fn](...args, (err, data) => (err ? reject(err) : resolve(data))));

// A request of the client's own with a token of a fixed nonce: the second time
// it comes, the device must refuse it.
function raw(cam, nonce) {
    const created = new Date(cam.timeShift ? process.uptime() * 1000 + cam.timeShift : Date.now()).toISOString();
    const digest = crypto.createHash('sha1')
        .update(Buffer.concat([nonce, Buffer.from(created), Buffer.from(password)])).digest('base64');
    const body = '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>' +
        '<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">' +
        '<UsernameToken><Username>' + user + '</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/' +
        'oasis-200401-wss-username-token-profile-1.0#PasswordDigest">' + digest + '</Password><Nonce>' +
        nonce.toString('base64') + '</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/' +
        'oasis-200401-wss-wssecurity-utility-1.0.xsd">' + created + '</Created></UsernameToken></Security>' +
        '</s:Header><s:Body><GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body>' +
        '</s:Envelope>';
    return new Promise((resolve) => {
        const req = http.request({ host: cam.hostname, port: cam.port, path: cam.path, method: 'POST',
            headers: { 'Content-Type': 'application/soap+xml; charset=utf-8' } }, (res) => {
            let text = '';
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, text }));
        });
        req.on('error', (e) => fail('request: ' + e));
        req.end(body);
    });
}

(async () => {
    const { cam, urn, xaddrs } = await discover();
    console.log('device ' + urn + ' ' + xaddrs.map(String).join(' '));
    if (mode === 'refused') {
        const err = await connect(cam, password + 'x');
        console.log('wrong-password ' + (err ? String(err.message || err).replace(/\s+/g, ' ') : 'accepted'));
        const nonce = crypto.randomBytes(16);
        const first = await raw(cam, nonce), again = await raw(cam, nonce);
        console.log('first ' + first.status + ' ' + (first.text.includes('GetDeviceInformationResponse') ? 'answered' : 'refused'));
        const sub = /<[^>]*Subcode>\s*<[^>]*Value>([^<]*)</.exec(again.text);
        console.log('replayed ' + again.status + ' ' + (sub ? sub[1] : 'no fault'));
        return;
    }
    const err = await connect(cam, password);
    if (err)
        fail('connect: ' + (err.message || err));
    const info = await call(cam, 'getDeviceInformation');
    console.log('information ' + info.manufacturer + ' ' + info.model);
    for (const p of cam.profiles) {
        const enc = p.videoEncoderConfiguration;
        const stream = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: p.$.token });
        const snap = await call(cam, 'getSnapshotUri', { profileToken: p.$.token });
        console.log(['profile', p.$.token, enc.encoding, enc.resolution.width + 'x' + enc.resolution.height,
            stream.uri, snap.uri].join(' '));
    }
})().catch((e) => fail(String(e && e.message ? e.message : e)));
