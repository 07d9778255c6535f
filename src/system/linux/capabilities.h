#pragma once
// What this run may do to files that are not its own, judged from the
// capabilities it holds in its effective set, never from its user ID: root
// in a service or a container often runs with some of them taken away.
//
// CAP_CHOWN gives a file away or to any group; CAP_FOWNER changes the mode,
// access list and attributes of another user's file; CAP_FSETID keeps a
// set-group-ID bit on a file of a group the run is not in; CAP_SETFCAP sets
// file capabilities; CAP_DAC_READ_SEARCH names an unnamed file without
// /proc. False when the system cannot say (then the run does without).
bool HoldsCapability(int capability);
