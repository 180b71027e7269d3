/*
 * Adds a check of one service connection to the base class's timed retry.
 */
#include "service_conn_retry_handler.h"

#include "servicerouter_proxy.h"
#include "stp_specclass.h"

namespace {

// Timeout codes above 1000000 are milliseconds.
int timeout_code(u32 timeoutMs) { return (int)(1000000 + timeoutMs); }

}  // namespace

// A timeout of 5000 ms reaches the base as code 1005000. The connection is not referenced here, so
// it must outlive the handler.
ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass *connection, u32 timeoutMs, ServiceRouter_Proxy *proxy)
    : STPRetryHandler(proxy->getTransport(nullptr), timeout_code(timeoutMs)), connection_(connection) {}

ServiceConnRetryHandler::ServiceConnRetryHandler(STPSpecClass *connection, u32 timeoutMs, STPTransport *transport)
    : STPRetryHandler(transport, timeout_code(timeoutMs)), connection_(connection) {}

bool ServiceConnRetryHandler::shouldRetry() { return !connection_->isDown() && STPRetryHandler::shouldRetry(); }
