// Socket helpers of the network layer that other subsystems call.
#pragma once

// 1 when the socket still has a connected peer (the peer address query
// succeeds), else 0.
int OS_SOCK_IS_CONNECTED(int sock);
