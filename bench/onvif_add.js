// SPDX-License-Identifier: LGPL-2.1-or-later
// A recorder adding the box, timed, for bench_serve: npm's ONVIF client probes
// 127.0.0.1's directed-probe port, logs in (the clock, services, profiles,
// video sources), and asks the first profile's stream URI. Prints
// "probe MS add MS URI": from the start to the ProbeMatch, and to the URI.
// Usage: node onvif_add.js MODULES DISCOVERY-PORT USER PASSWORD
'use strict';
const [modules, port, user, password] = process.argv.slice(2);
const dgram = require('dgram');
const onvif = require(modules + '/onvif');

// The library sends its probe to the group; here to the loopback port alone.
const send = dgram.Socket.prototype.send;
dgram.Socket.prototype.send = function (msg, offset, length, _port, _address, cb) {
    return send.call(this, msg, offset, length, Number(port), '127.0.0.1', cb);
};
setTimeout(() => {
    console.log('FAIL no end within 30 s');
    process.exit(1);
}, 30000).unref();

const t0 = process.hrtime.bigint();
const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
let done = false;
onvif.Discovery.on('device', (data) => {
    if (done)
        return;
    done = true;
    const probe = ms();
    const xaddr = new URL(data.probeMatches.probeMatch.XAddrs.split(' ')[0]);
    const cam = new onvif.Cam({ hostname: xaddr.hostname, port: xaddr.port, path: xaddr.pathname, username: user,
        password, autoconnect: false });
    cam.connect((err) => {
        if (err) {
            console.log('FAIL ' + err);
            process.exit(1);
        }
        cam.getStreamUri({ protocol: 'RTSP', profileToken: cam.profiles[0].$.token }, (e, stream) => {
            if (e) {
                console.log('FAIL ' + e);
                process.exit(1);
            }
            console.log('probe %s add %s %s', probe.toFixed(1), ms().toFixed(1), stream.uri);
            process.exit(0);
        });
    });
});
onvif.Discovery.probe({ timeout: 20000, resolve: false });
