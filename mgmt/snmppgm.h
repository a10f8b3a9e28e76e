// The engine's embedded SNMP agent: start, shut-down and the access count.
#ifndef SNMPPGM_H
#define SNMPPGM_H

// Starts the master agent on UDP `port` (all local addresses) and registers
// the MIB groups of `type` (1: pgmReceiver and pgmSource). 0, or -1 after
// logging the warning; the engine then runs without SNMP.
int snmp_initialize_pgm_agent(unsigned short port, int type);
// Shuts the agent down (its socket closes); a later start registers again.
int snmp_close_agent();
// True between a successful start and the shut-down.
bool snmp_agent_running();
// Requests dropped because the engine's access list does not admit their
// source address, since the agent started.
unsigned long snmp_refused_requests();

// Group registration, called by the agent start.
int init_pgmSource();
int init_pgmReceiver();

#endif
