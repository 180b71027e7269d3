/*
 * Defines the two service pointers, null until something stores an object in them.
 */
#include "tcs_services.h"

RouterProxyService *router_proxy_service = nullptr;
WhiteBoardService *whiteboard_service = nullptr;
