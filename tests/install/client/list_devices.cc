// A client of the installed library, built through find_package(qelmc):
// lists the daemon's devices, newest first, one "path label" line each.
#include <iostream>
#include <memory>

#include <qelmc.h>

int main()
{
	std::unique_ptr<qelmc_t, decltype(&qelmc_free_handle)> h(
	    qelmc_alloc_handle(), qelmc_free_handle);
	if (!h) {
		std::cerr << "list_devices: no memory for a handle\n";
		return 1;
	}
	if (qelmc_connect(h.get()) != 0) {
		std::cerr << "list_devices: " << qelmc_errstr(h.get()) << "\n";
		return 1;
	}
	int32_t pos = 0;
	while (qelmc_dev_t *dev = qelmc_next_dev(h.get(), &pos, false))
		std::cout << dev->dev << " " << dev->volid << "\n";
	qelmc_disconnect(h.get());
	return 0;
}
