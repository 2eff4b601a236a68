/*
 * korlib-pending.h - the worker's lifecycle, the driver's read-request
 * table, the read windows' pages and the backup's request function, as the
 * start, the close and the snapshot call them. Their bodies come with the
 * worker and window code; until then korlib-pending.cpp stands in.
 */
#ifndef _KOR_PENDING_H
#define _KOR_PENDING_H

#include "kor-2.6.h"

extern "C" {
int startWorkQueue(Backup *b);
void killWorkQueue(Backup *b);
void freeMMPages(Backup *b, int slot);
s32 getVMAPageCount(Backup *b);
int korMRF(struct request_queue *q, struct bio *bio);
}

#endif
