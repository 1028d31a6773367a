#pragma once
// The fields an accounting session has alike on the server (cache/records/AcctSession.h) and
// on the 0x1003/0x1004 streams (lumo/streams/RadiusUpload.h), copied one way or the other.
// The handle, the address and the attribute list differ in kind: each caller maps those.

template <class To, class From>
void copy_session_fields(const From& s, To* o) {
  o->account_id = s.account_id;
  o->link_id = s.link_id;
  o->time = s.time;
  o->setup_time = s.setup_time;
  o->delay = s.delay;
  o->session_id = s.session_id;
  o->nas_port = s.nas_port;
  o->nas_port_type = s.nas_port_type;
  o->login = s.login;
  o->service_type = s.service_type;
  o->framed_protocol = s.framed_protocol;
  o->nas_address = s.nas_address;
  o->nas_name = s.nas_name;
  o->status = s.status;
  o->in_packets = s.in_packets;
  o->in_octets = s.in_octets;
  o->out_packets = s.out_packets;
  o->out_octets = s.out_octets;
  o->session_time = s.session_time;
  o->called = s.called;
  o->calling = s.calling;
  o->h323_remote_address = s.h323_remote_address;
  o->h323_conf_id = s.h323_conf_id;
  o->h323_setup_time = s.h323_setup_time;
  o->h323_call_origin = s.h323_call_origin;
  o->h323_call_type = s.h323_call_type;
  o->h323_connect_time = s.h323_connect_time;
  o->h323_disconnect_time = s.h323_disconnect_time;
  o->h323_disconnect_cause = s.h323_disconnect_cause;
  o->h323_gw_id = s.h323_gw_id;
  o->zone_id = s.zone_id;
  o->direction_id = s.direction_id;
}
