// The routing service: its route-update notification (525), which the server
// reads itself; the layout is in docs/fabric-services.md. Nothing is asked of
// the service, so there is no client here.
#pragma once

#include <cstdint>

constexpr uint32_t ROUTING_SERVICE = 24;
constexpr uint32_t ROUTING_OPC_ROUTE_UPDATE = 525;  // notification
