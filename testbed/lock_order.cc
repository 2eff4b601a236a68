#include "testbed/lock_order.h"

#include <map>

namespace testbed {

namespace {

enum lock_node { BSEM, WRITERS, ACTIVE, CACHE, BUCKET, MAPGATE, MAPSEM, SESSION, AMLIST, REGISTRY, QUEUE, MR, NODES };

// A class is known by the initialiser's argument or the static lock's
// symbol: the first word of its name.
const std::map<std::string, lock_node> &nodes()
{
	static const std::map<std::string, lock_node> m = {
		{"&b->bSem", BSEM},
		{"&b->writers", WRITERS},
		{"activeSessionUsers", ACTIVE},
		{"&b->cacheUsers", CACHE},
		{"&b->blockTable[i]->sem", BUCKET},
		{"&bmap->usersLock", MAPGATE},
		{"&bmap->sem", MAPSEM},
		{"&ams->usersLock", SESSION},
		{"amListUsersLock", AMLIST},
		{"queueListUsersLock", REGISTRY},
		{"&lock_", QUEUE},		// the test disk's queue lock
		{"&q->__queue_lock", QUEUE},	// a queue's own lock
		{"&b->mrLock", MR},
	};
	return m;
}

// before[a][b]: a may be held when b is taken.
struct documented_order {
	bool before[NODES][NODES] = {};
	void add(lock_node a, lock_node b) { before[a][b] = true; }
	documented_order()
	{
		// bSem, writers, cacheUsers, a bucket, a map's gate and semaphore
		// (the semaphore is taken inside the gate's count, not its spinlock).
		add(BSEM, WRITERS);
		add(WRITERS, CACHE);
		add(CACHE, BUCKET);
		add(BUCKET, MAPGATE);
		add(BUCKET, MAPSEM);
		// activeSessionUsers inside bSem and writers.
		add(BSEM, ACTIVE);
		add(WRITERS, ACTIVE);
		// The counter-and-spinlock gates nest inside every sleeping lock.
		for (lock_node sleeping : {BSEM, WRITERS, ACTIVE, CACHE, BUCKET})
			for (lock_node gate : {SESSION, AMLIST, REGISTRY})
				add(sleeping, gate);
		// The registry before the amList gate and the queue's own lock.
		add(REGISTRY, AMLIST);
		add(REGISTRY, QUEUE);
		// The snapshot takes the maps' gates inside the session's.
		add(SESSION, MAPGATE);
		for (int n = 0; n < MR; n++)
			add(lock_node(n), MR);
		for (int k = 0; k < NODES; k++)
			for (int i = 0; i < NODES; i++)
				for (int j = 0; j < NODES; j++)
					before[i][j] = before[i][j] || (before[i][k] && before[k][j]);
	}
};

bool find_node(const std::string &name, lock_node *out)
{
	auto it = nodes().find(name.substr(0, name.find(' ')));
	if (it == nodes().end())
		return false;
	*out = it->second;
	return true;
}

}  // namespace

std::vector<std::string> undocumented_driver_lock_orders(const std::vector<std::pair<std::string, std::string>> &orders)
{
	static const documented_order doc;
	std::vector<std::string> out;
	for (auto &[first, then] : orders) {
		lock_node a, b;
		if (!find_node(first, &a) || !find_node(then, &b) || a == b)
			continue;
		if (doc.before[b][a])
			out.push_back("the driver took " + then + " inside " + first + ", against its documented order");
		else if (!doc.before[a][b])
			out.push_back("the driver took " + then + " inside " + first + ", an order it does not document");
	}
	return out;
}

}  // namespace testbed
