#pragma once
// The "RADIUS Acct" endpoint's handler: an Accounting-Request becomes an AcctSession record,
// and its Start, Interim-Update or Stop opens, updates or closes the cache's open session,
// prices a finished dial-up or telephony session and tells the core (0x1051, 0x1052; the
// calculator sends 0x1054/0x1055). restore_session re-creates a session the core pushed.
// Thread-safety: re-entrant; the cache steps hold its data_lock while they touch sessions,
// session_id_store, claims, balances and session counts. The session start (0x1051, a round
// trip) and the session updates go to the core after the lock is released, so Access-Requests
// never wait on the core; one session's packets come in order from one thread.
#include <netinet/in.h>

#include <ctime>
#include <string>

#include "radius_server/cache/records/AcctSession.h"

class RadiusCache;
class RadiusPacket;
class RadiusServer;

// RadiusServer::Handler's shape with the server first: 0 answers; EBADMSG for a request that
// is no Accounting-Request or lacks Acct-Session-Id/Acct-Status-Type, EINVAL for a status
// other than Start, Stop or Interim-Update (Accounting-On/Off get no reply), else the step's.
int handle_accounting_request(RadiusServer* server, const RadiusPacket& request, RadiusPacket* reply,
                              const std::string& nas_name, const sockaddr_in& sender);

// The request's numbers, texts and attribute list into the record; 0.
int fill_acct_session(const RadiusPacket& request, AcctSession* record);

// The cache steps; 0, or ENOENT (no such user), EBUSY (a second Start), 1 when the core's
// request failed (the cache keeps what it did).
int acct_start(RadiusServer* server, AcctSession& record);
int acct_interim(RadiusServer* server, AcctSession& record);
int acct_stop(RadiusServer* server, AcctSession& record);

// Code 28: the pushed session stored as a Start would store it, without telling the core. 0
// with its new local number in *local_number (the core's handle is bound to it), ENOENT for an
// unknown login, EBUSY for an Acct-Session-Id already open.
int restore_session(RadiusCache& cache, const AcctSession& record, int* local_number = nullptr);

// An h323-setup-time value ("*15:02:57.123 UTC Mon Dec 14 2026", the name= part allowed) in
// UTC or GMT as a Unix time; now for anything else and for a time below 86400.
int setup_time_of(const std::string& text, time_t now);
