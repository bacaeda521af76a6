// A header of the host that shares a name with one of ours.
#error "the host's own session.h was taken for ostrel's"
