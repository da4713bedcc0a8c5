/*
 * Wraps an error-checking pthread mutex in a tagged heap record with an optional copied name.
 * Create builds and tags the record. Lock, TryLock and Unlock turn pthread error numbers into qErr
 * codes. Destroy frees the record only when pthread reports the mutex as free.
 */
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Cindervex2/platform/qPlatform.h"
#include "Cindervex2/platform/qThreadPrimitives.h"

#define qMUTEX_TAG 0x5EAF
#define qMUTEX_NAME_MAX 255

qMutex* qMutex_Create(const char* name)
{
    // The length is checked here, before strcpy below copies the name into the record.
    if (name && strlen(name) > qMUTEX_NAME_MAX)
        return nullptr;
    qMutex* mutex = static_cast<qMutex*>(calloc(1, sizeof(qMutex)));
    if (!mutex)
        return nullptr;
    // Error-checking: a second lock by the holder or an unlock by a stranger is reported
    // instead of deadlocking or corrupting the mutex.
    pthread_mutexattr_t attributes;
    bool made = pthread_mutexattr_init(&attributes) == 0;
    if (made) {
        made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
               pthread_mutex_init(&mutex->mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    // If either the attribute setup or the mutex setup fails, the record is freed before it is
    // tagged.
    if (!made) {
        free(mutex);
        return nullptr;
    }
    if (name)
        strcpy(mutex->name, name);
    mutex->tag = qMUTEX_TAG;
    return mutex;
}

static bool sValid(const qMutex* mutex) { return mutex && mutex->tag == qMUTEX_TAG; }

const char* qMutex_Identifier(const qMutex* mutex) { return sValid(mutex) ? mutex->name : ""; }

qErr qMutex_Destroy(qMutex** mutex)
{
    if (!mutex || !sValid(*mutex))
        return qErrParam;
    // On EBUSY the record keeps its tag and the caller keeps its pointer, so the holder can still
    // unlock and Destroy can be tried again.
    switch (pthread_mutex_destroy(&(*mutex)->mutex)) {
    case 0:
        break;
    case EBUSY:
        return qErrBusy;
    case EINVAL:
        return qErrParam;
    default:
        return qErrUnknown;
    }
    (*mutex)->tag = 0;
    free(*mutex);
    *mutex = nullptr;
    return qErrNone;
}

static qErr sLockResult(int result)
{
    switch (result) {
    case 0:
        return qErrNone;
    // EDEADLK comes from the error-checking type when the holder locks again; EBUSY comes only
    // from TryLock.
    case EDEADLK:
        return qErrDuplicate;
    case EBUSY:
        return qErrBusy;
    case EINVAL:
        return qErrParam;
    default:
        return qErrUnknown;
    }
}

qErr qMutex_Lock(qMutex* mutex)
{
    if (!sValid(mutex))
        return qErrParam;
    return sLockResult(pthread_mutex_lock(&mutex->mutex));
}

qErr qMutex_TryLock(qMutex* mutex)
{
    if (!sValid(mutex))
        return qErrParam;
    return sLockResult(pthread_mutex_trylock(&mutex->mutex));
}

qErr qMutex_Unlock(qMutex* mutex)
{
    if (!sValid(mutex))
        return qErrParam;
    switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0:
        return qErrNone;
    case EPERM:
        return qErrPermission;
    case EINVAL:
        return qErrParam;
    default:
        return qErrUnknown;
    }
}
