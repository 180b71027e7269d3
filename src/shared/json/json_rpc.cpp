/*
 * Builds and reads JSON-RPC texts for both ends of a call. On the client side, a request is
 * written into a buffer, handed to the transport, and the reply is parsed and split into a failure
 * or a result, with each stage passed to the logger. On the server side, a request text is parsed,
 * checked member by member and matched to a handler in the shared registry. Every outcome there
 * ends in one of two reply builders, which share a single stored reply text.
 */
#include "json_rpc.h"

#include <stdarg.h>

#include "gen_alloc.h"
#include "json_parse.h"
#include "json_write.h"
#include "ut_asprintf.h"
#include "ut_charbuffer.h"

// ---------------------------------------------------------------- client

void JrClientInit(JrClient *client, JrTransport transport) {
  if (client == NULL) return;
  client->logger = NULL;
  client->transport = transport;
  client->next_id = 0;
}

void JrClientSetLogger(JrClient *client, JrLogger logger) {
  if (client != NULL) client->logger = logger;
}

void JrLog(JrClient *client, const char *category, const char *format, ...) {
  // Checked before formatting, so a client without a logger pays nothing for the text. The failure
  // path for a NULL client relies on this too.
  if (client == NULL || client->logger == NULL) return;
  va_list args;
  va_start(args, format);
  char *message = gen_vasprintf(format, args);
  va_end(args);
  client->logger(category, message);
  // The message lives only for the duration of the logger call; a logger that keeps it must copy
  // it.
  gen_free_hook(message);
}

// The request text; consumes params and takes the next id.
static void build_request(UTCharBuffer *text, JrClient *client, const char *method, JsNode *params) {
  text->append("{ \"jsonrpc\" : \"2.0\", \"method\" : ");
  JsWriteString(text, method);
  text->append(", \"params\" : ");
  JsWrite(text, params);
  JsFree(params);
  // The id is spent before the transport runs, so a request that fails still uses up its number;
  // the first one after JrClientInit is 0.
  u64 id = client->next_id++;
  text->appendf(", \"id\" : %lld }", (long long)id);
}

// Hands the reply's "result" to the caller, or false when the reply carries
// an "error".
static bool take_result(JrClient *client, const char *method, JsNode *reply, JsNode **result) {
  JsNode *error;
  // Tested before "result": a reply carrying both counts as failed, and its result is freed with
  // the tree.
  if (JsObjectGet(reply, "error", &error)) {
    const char *message = NULL;
    JsObjectGetString(error, "message", &message);
    JrLog(client, "ERROR", "[JrSendRequest] %s request failed: %s", method, message != NULL ? message : "");
    return false;
  }
  JsNode *value;
  // Removing the member detaches it, so it survives the caller's JsFree of the reply. Without a
  // "result" the call still succeeds and *result is left untouched.
  if (JsObjectRemove(reply, "result", &value)) {
    if (result != NULL)
      *result = value;
    else
      JsFree(value);
  }
  return true;
}

bool JrSendRequest(JrClient *client, const char *method, JsNode *params, JsNode **result) {
  if (client == NULL || client->transport == NULL) {
    JrLog(client, "ERROR", "[JrSendRequest] service not initialized");
    JsFree(params);
    return false;
  }
  UTCharBuffer request;
  build_request(&request, client, method, params);
  JrLog(client, "SEND", "%s", request.text());
  const char *reply = client->transport(request.text());
  JrLog(client, "RECV", "%s", reply != NULL ? reply : "(NULL)");
  if (reply == NULL) {
    JrLog(client, "ERROR", "[JrSendRequest] %s response was NULL", method);
    return false;
  }
  UTString error;
  JsNode *tree = JsParse(reply, error);
  if (tree == NULL) {
    JrLog(client, "ERROR", "[JrSendRequest] %s response parsing: %s", method, error.text());
    return false;
  }
  bool ok = take_result(client, method, tree, result);
  JsFree(tree);
  return ok;
}

// ---------------------------------------------------------------- server

static JrRegistry *registry;
static char *last_reply;

JrRegistry *JrServerCreate(void) {
  delete registry;
  registry = new JrRegistry;
  return registry;
}

void JrRegisterMethod(const char *name, JrMethod handler) {
  if (registry != NULL) *registry->findOrInsert(UTString(name)) = handler;
}

void JrServerDestroy(void) {
  delete registry;
  // Later registrations then do nothing and JrDispatch answers -32603. The stored reply is not
  // touched.
  registry = NULL;
}

static const char *store_reply(UTCharBuffer *text) {
  gen_free_hook(last_reply);
  last_reply = text->detach(false);
  return last_reply;
}

const char *JrErrorReply(int code, const char *message, JsNode *id, JsNode *request) {
  // The request goes first, so message must not point into it and id must already be detached from
  // it.
  JsFree(request);
  UTCharBuffer text;
  text.appendf("{ \"jsonrpc\" : \"2.0\", \"error\" : { \"code\" : %d, \"message\" : ", code);
  JsWriteString(&text, message);
  text.append("}, \"id\" : ");
  JsWrite(&text, id);
  text.append(" }");
  JsFree(id);
  return store_reply(&text);
}

const char *JrResultReply(JsNode *result, JsNode *id, JsNode *request) {
  // The result is written after this, so it must not be part of the request, such as the params
  // node itself.
  JsFree(request);
  UTCharBuffer text;
  text.append("{ \"jsonrpc\" : \"2.0\", \"result\" : ");
  JsWrite(&text, result);
  text.append(", \"id\" : ");
  JsWrite(&text, id);
  text.append(" }");
  JsFree(result);
  JsFree(id);
  return store_reply(&text);
}

static bool is_valid_id(const JsNode *id) {
  return id->type == JS_STRING || id->type == JS_INT64 || id->type == JS_NULL;
}

const char *JrDispatch(const char *text) {
  UTString error;
  JsNode *request = JsParse(text, error);
  if (request == NULL) return JrErrorReply(-32700, error.text(), NULL, NULL);
  if (request->type != JS_OBJECT) return JrErrorReply(-32600, "expected object at top level", NULL, request);
  JsNode *id;
  // Taken out first, so that later errors can echo it: an unregistered method with id 7 gets code
  // -32601 and id 7.
  if (!JsObjectRemove(request, "id", &id)) return JrErrorReply(-32602, "missing request id", NULL, request);
  if (!is_valid_id(id)) return JrErrorReply(-32602, "invalid request id type", id, request);
  const char *method;
  if (!JsObjectGetString(request, "method", &method)) return JrErrorReply(-32600, "missing message name", id, request);
  JsNode *params;
  if (!JsObjectGet(request, "params", &params)) return JrErrorReply(-32602, "missing argument list", id, request);
  if (registry == NULL) return JrErrorReply(-32603, "no method bindings found", id, request);
  JrRegistry::Node *binding = registry->find(UTString(method));
  if (binding == NULL) return JrErrorReply(-32601, "unknown message", id, request);
  // The handler runs before JrResultReply is entered, while params, still inside request, is
  // alive.
  return JrResultReply(binding->value(params), id, request);
}
