// JSON-RPC 2.0 over a transport that the caller supplies: the client sends
// one request text and receives one reply text; the server side answers one
// request text with one reply text through a registry of method handlers.
#ifndef JSON_RPC_H
#define JSON_RPC_H

#include "gen_format.h"
#include "gen_types.h"
#include "json_value.h"
#include "ut_splay.h"
#include "ut_string.h"

// Receives a category ("SEND", "RECV", "ERROR") and a message.
typedef void (*JrLogger)(const char *category, const char *message);
// Takes a NUL-terminated request text and returns the reply text, or NULL;
// the reply stays the transport's.
typedef const char *(*JrTransport)(const char *request);

struct JrClient {
  JrLogger logger;  // NULL: no logging
  JrTransport transport;
  u64 next_id;  // the id of the next request; grows by 1 per request
};

// Both ignore a NULL client.
void JrClientInit(JrClient *client, JrTransport transport);
void JrClientSetLogger(JrClient *client, JrLogger logger);
// Passes the formatted message to the client's logger, when there is one.
void JrLog(JrClient *client, const char *category, const char *format, ...) GEN_PRINTF(3, 4);
// Sends method with params (consumed in every case). True when the reply
// parses and has no "error" member; its "result" member, when there is one,
// then goes to *result (the caller frees it with JsFree), or is freed when
// result is NULL. Failures are reported only through the logger.
bool JrSendRequest(JrClient *client, const char *method, JsNode *params, JsNode **result);

// A method handler: takes the request's params (borrowed) and returns a new
// result node.
typedef JsNode *(*JrMethod)(JsNode *params);
typedef UTSplayMap<UTString, JrMethod> JrRegistry;

// The process-wide registry. Creating it again replaces the old one.
JrRegistry *JrServerCreate(void);
// Enters or replaces a handler; nothing happens while there is no registry.
void JrRegisterMethod(const char *name, JrMethod handler);
void JrServerDestroy(void);

// The reply to one request text. Every reply is owned here and stays valid
// until the next reply is built.
const char *JrDispatch(const char *request);
// Free the request tree, build and store the reply, then free the id (and
// the result). A NULL id is written as null.
const char *JrErrorReply(int code, const char *message, JsNode *id, JsNode *request);
const char *JrResultReply(JsNode *result, JsNode *id, JsNode *request);

#endif
