/*
 * Manages a ring of fixed-size packet slots kept in one calloc block: the record, one int length
 * per slot, then the packet bytes. A producer fills the slot at tail through streamq_query and
 * then calls streamq_push to mark it in use. A consumer reads from head and calls streamq_pop to
 * release it. head and tail start at 0 from calloc, and equal values mean empty.
 */
#include "stream_queue.h"

#include <stdlib.h>

#include "rtsp_log.h"

#define RTSP_LOG_UNIT "stream_queue"

struct stream_queue* streamq_alloc(int pktsiz, int nbpkts) {
    if (pktsiz <= 0 || nbpkts <= 0) {
        rtsp_err("alloc memory failed for stream_queue");
        return NULL;
    }
    // One allocation: the record, the length slots, then the packets.
    size_t lens = sizeof(int) * (size_t)nbpkts;
    size_t total = sizeof(struct stream_queue) + lens + (size_t)pktsiz * (size_t)nbpkts;
    struct stream_queue* q = (struct stream_queue*)calloc(1, total);
    if (!q) {
        rtsp_err("alloc memory failed for stream_queue");
        return NULL;
    }
    q->pktsiz = pktsiz;
    q->nbpkts = nbpkts;
    // pktlen and buf point inside the same block, so streamq_free releases everything with one
    // free.
    q->pktlen = (int*)(q + 1);
    q->buf = (uint8_t*)q->pktlen + lens;
    return q;
}

int streamq_query(struct stream_queue* q, int index, uint8_t** ppacket, int** pktlen) {
    if (!q || index < 0 || index >= q->nbpkts) return -1;
    if (ppacket) *ppacket = q->buf + (size_t)index * (size_t)q->pktsiz;
    if (pktlen) *pktlen = &q->pktlen[index];
    return 0;
}

int streamq_inused(const struct stream_queue* q, int index) {
    if (!q || index < 0 || index >= q->nbpkts) return 0;
    // No wrap: in use is head..tail-1. Wrapped, e.g. 4 slots with head 3 and tail 1: slots 3 and
    // 0.
    if (q->tail >= q->head) return index >= q->head && index < q->tail;
    return index >= q->head || index < q->tail;
}

int streamq_next(const struct stream_queue* q, int index) { return (index + 1) % q->nbpkts; }
int streamq_head(const struct stream_queue* q) { return q->head; }
int streamq_tail(const struct stream_queue* q) { return q->tail; }

int streamq_push(struct stream_queue* q) {
    int next = streamq_next(q, q->tail);
    // Moving tail onto head would make full look like empty, so one slot stays unused.
    if (next == q->head) return -1;
    q->tail = next;
    return 0;
}

int streamq_pop(struct stream_queue* q) {
    // head equal to tail means nothing is in use.
    if (q->head == q->tail) return -1;
    q->head = streamq_next(q, q->head);
    return 0;
}

void streamq_free(struct stream_queue* q) { free(q); }
