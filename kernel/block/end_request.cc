// The request layer's end of a bio: a request-based disk finishes a bio in
// pieces, and each piece moves the bio's fields past the bytes done.
#include "emu/block.h"
#include "emu/emu.h"
#include "linux/bio.h"
#include "linux/bitops.h"

namespace emu {

void end_bio_bytes(struct bio *bio, unsigned int bytes, int error)
{
	if (bytes > bio->bi_size) {
		report_bug("a disk ended %u bytes of a bio %p with %u outstanding", bytes, (void *)bio, bio->bi_size);
		bytes = bio->bi_size;
	}
	const bool last = bytes == bio->bi_size;
#if EMU_BIO_PARTIAL_COMPLETION
	bio_endio(bio, bytes, error);
#else
	// A failed piece that is not the last is remembered in the flag: the
	// one call at the end then reports the failure.
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	bio->bi_size -= bytes;
	bio->bi_sector += bytes >> 9;
	if (last)
		bio_endio(bio, error);
#endif
	if (last)
		return;
	// The segment the disk stopped in starts at the first byte not done.
	while (bytes && bio->bi_idx < bio->bi_vcnt) {
		struct bio_vec *bv = &bio->bi_io_vec[bio->bi_idx];
		if (bytes >= bv->bv_len) {
			bytes -= bv->bv_len;
			bio->bi_idx++;
		} else {
			bv->bv_offset += bytes;
			bv->bv_len -= bytes;
			bytes = 0;
		}
	}
}

}  // namespace emu
