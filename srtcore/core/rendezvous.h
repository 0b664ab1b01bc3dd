// Rendezvous set-up: the cookie contest that settles the two sides' roles and
// the state step that says how to answer each received handshake. Both are
// pure functions of their arguments; the connection object applies them.
#pragma once

#include <cstdint>
#include <string>

enum RendezvousState {
    RDV_INVALID = 0,
    RDV_WAVING = 1,
    RDV_ATTENTION = 2,
    RDV_FINE = 3,
    RDV_INITIATED = 4,
    RDV_CONNECTED = 5,
};

// Side of a cookie contest: 0 draw (undecided), 1 initiator, 2 responder.
// The sign bit of the 32-bit wrapped difference own - peer decides; a zero
// cookie on either side leaves it undecided.
int cookieContestSide(int32_t own, int32_t peer);

struct RendezvousStep {
    int newState = RDV_INVALID;
    int32_t answer = 1000;       // request type to answer with
    bool needsExtension = false; // the answer carries an extension body
    bool needsHsrsp = false;     // that body is hsrsp (otherwise hsreq)
    std::string reason;          // set for an invalid transition
    std::string note;            // the debug or warning text of special rows
    bool noteIsWarning = false;
    bool noteIsError = false;
};

// One step of the rendezvous state machine. `answer` is the preset answer
// kept when the step leaves it alone (the invalid state).
RendezvousStep rendezvousStep(int state, int32_t peerReqType, bool peerHasExtension, int side, int32_t answer);

// "ext:" part of the end-of-step log line: NONE, HSREQ or HSRSP.
const char* rendezvousExtText(bool needsExtension, bool needsHsrsp);
