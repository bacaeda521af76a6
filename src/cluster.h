#pragma once
// The header a host includes for the cluster: the node (Cluster, ClusterConfig, ClusterNode,
// ClusterTiming, g_Cluster), the data operation block, the session block and group ids, the
// session-intercepting store, and the cluster session manager ClusterSession.

#include "cluster_config.h"
#include "cluster_node.h"
#include "cluster_session.h"
#include "data_op_block.h"
#include "session_block.h"
#include "session_intercepting_store.h"
