/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A client joins a shared media between two pictures. A coded picture goes out
 * as several packets (the encoder's slices, each cut to the MTU); a client
 * added while one is on its way gets its last slices only, and a decoder shows
 * that picture damaged. Clients joining an idle server together met that on
 * their first picture: each join asks for a key frame, and the next client
 * came while that large one was being sent.
 *
 * So while a client's PLAY is answered (its transport is added to the media's
 * streams), the payloader takes no new picture, and the answer waits until the
 * one on its way, if any, has gone out whole. The others' pictures wait as long
 * as that takes, a picture at most.
 */
#ifndef ZK_SERVE_JOIN_H
#define ZK_SERVE_JOIN_H

#include <gst/gst.h>

namespace zkserve {

/* Watches the payloader's pictures; once, when the media is made. */
void WatchPictures(GstElement *payloader);
/* Holds the payloader at the next picture, after the one on its way, until
 * ReleaseHold(owner): a client's thread, before its transport is added. A hold
 * not given back in a second (the PLAY failed) ends by itself, and one left on
 * an owner that goes. */
void HoldBetweenPictures(GObject *owner, GstElement *payloader);
void ReleaseHold(GObject *owner);

} // namespace zkserve

#endif
