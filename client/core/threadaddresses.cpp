/*
 * Gives the addresses their storage; start-up must fill them before use, since 0 is also a real
 * group or index and marks nothing as unset.
 */
#include "client/core/threadaddresses.h"

namespace vantorel {

uint16_t localctrl_thread_id = 0;
uint16_t loginmanager_thread_id = 0;
uint16_t chunksync_thread_id = 0;
uint16_t dirprocessor_thread_id = 0;
uint16_t taskschedular_thread_id = 0;
uint16_t dbprocessor_thread_id = 0;
uint16_t tsrprocessor_thread_id = 0;

uint16_t fileprocessor_group_id = 0;
uint16_t chunkprocessor_group_id = 0;
uint16_t nettransmitter_group_id = 0;
uint16_t nettransmitter_group2_id = 0;
uint16_t blockstore_group_id = 0xFFFF;

}  // namespace vantorel
