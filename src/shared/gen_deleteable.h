// The exit-time deletion registry: long-lived singletons register themselves
// with a rank and are deleted at exit from the lowest rank to the highest,
// equal ranks in the order they were registered.
#ifndef GEN_DELETEABLE_H
#define GEN_DELETEABLE_H

class DeleteAble {
 public:
  virtual ~DeleteAble();

  // Registers object for deletion at exit. The first call installs
  // deleteAllAtExit as an exit handler. An object registered while the
  // handler runs (from a destructor) is deleted in the same run; one
  // registered after the exit run has ended is not deleted.
  static void deleteAtExit(DeleteAble *object, float rank);

  // The exit handler: deletes every registered object in rank order and
  // frees the registry.
  static void deleteAllAtExit();
};

#endif
