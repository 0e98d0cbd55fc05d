// A ring of fixed-size packet buffers shared by every client of one session
// and medium. Slots head..tail-1 (circular) are in use; one slot always stays
// free, so a queue of n slots holds at most n - 1 packets.
#pragma once

#include <stdint.h>

struct stream_queue {
    int pktsiz;
    int nbpkts;
    int head;
    int tail;
    int* pktlen;
    uint8_t* buf;
};

struct stream_queue* streamq_alloc(int pktsiz, int nbpkts);
int streamq_query(struct stream_queue* q, int index, uint8_t** ppacket, int** pktlen);
int streamq_inused(const struct stream_queue* q, int index);
int streamq_next(const struct stream_queue* q, int index);
int streamq_head(const struct stream_queue* q);
int streamq_tail(const struct stream_queue* q);
int streamq_push(struct stream_queue* q);
int streamq_pop(struct stream_queue* q);
void streamq_free(struct stream_queue* q);
