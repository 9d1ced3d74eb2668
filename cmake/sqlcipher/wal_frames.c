/* Included at the end of the SQLCipher amalgamation (see SqlcipherBuild.cmake),
** where the WAL writer and the codec are both in scope.
**
** A commit writes every dirty page as one frame of the log. Encrypting a
** page (AES-256 and its HMAC-SHA512) costs more than everything else the
** writer does to the page at commit, and a batch of indexed files commits
** thousands of pages at once. The frames of a commit are therefore queued,
** encrypted by the committing thread and up to three helper threads
** together, given their headers (whose checksums chain, so in order, on the
** committing thread) and written some thirty at a time with one write.
** Each page is encrypted exactly as the codec would (same keys, its own
** random IV, same HMAC), so the file is the same format byte for byte. */

#include <pthread.h>
#include <sched.h>

#define RA_FRAMES_PER_WRITE 512
#define RA_PARALLEL_MIN 64
#define RA_MAX_HELPERS 3
#define RA_PAGES_PER_CLAIM 8

typedef struct RaFrame {
  PgHdr *pPage;
  int nTruncate;
  sqlite3_int64 iOffset;
} RaFrame;

typedef struct RaQueue {
  RaFrame aFrame[RA_FRAMES_PER_WRITE];
  int n;
  u8 *aBuf;
  sqlite3_int64 szBuf;
} RaQueue;

/* One queue per committing thread, freed when the thread ends. */
static pthread_key_t raQueueKey;
static pthread_once_t raQueueOnce = PTHREAD_ONCE_INIT;

static void raQueueFree(void *p){
  RaQueue *q = (RaQueue*)p;
  if( q ){ free(q->aBuf); free(q); }
}
static void raQueueKeyMake(void){ (void)pthread_key_create(&raQueueKey, raQueueFree); }

static RaQueue *raQueueGet(int bCreate){
  RaQueue *q;
  pthread_once(&raQueueOnce, raQueueKeyMake);
  q = (RaQueue*)pthread_getspecific(raQueueKey);
  if( q==0 && bCreate ){
    q = (RaQueue*)calloc(1, sizeof(RaQueue));
    if( q && pthread_setspecific(raQueueKey, q)!=0 ){ free(q); q = 0; }
  }
  return q;
}

/* The helpers: one job at a time, for whichever thread commits. A job
** lives on its committing thread's stack; a helper joins it only while it
** is the current one, and the committing thread returns only once it is no
** longer current and no helper that joined is still at work. */
typedef struct RaJob {
  RaFrame *aFrame;
  int n;
  u8 *aBuf;
  int szFrame;
  codec_ctx *ctx;
  unsigned generation;
  int next;     /* next frame to claim (atomic) */
  int failed;   /* a page failed to encrypt (atomic) */
} RaJob;

static pthread_mutex_t raJobMutex = PTHREAD_MUTEX_INITIALIZER;  /* one job at a time */
static pthread_mutex_t raMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t raWake = PTHREAD_COND_INITIALIZER;
static pthread_cond_t raIdle = PTHREAD_COND_INITIALIZER;
static RaJob *raCurrent = 0;
static unsigned raGeneration = 0;
static int raActive = 0;
static int raHelpers = 0;
static pthread_once_t raHelpersOnce = PTHREAD_ONCE_INIT;

static void raEncryptClaimed(RaJob *pJob){
  int page_sz = sqlcipher_codec_ctx_get_pagesize(pJob->ctx);
  for(;;){
    int i = __atomic_fetch_add(&pJob->next, RA_PAGES_PER_CLAIM, __ATOMIC_RELAXED);
    int end = i + RA_PAGES_PER_CLAIM;
    if( i>=pJob->n ) return;
    if( end>pJob->n ) end = pJob->n;
    for(; i<end; i++){
      PgHdr *pPg = pJob->aFrame[i].pPage;
      u8 *out = pJob->aBuf + (sqlite3_int64)i*pJob->szFrame + WAL_FRAME_HDRSIZE;
      if( pPg->pgno==1 ) continue;  /* done beforehand: it carries the salt */
      if( sqlcipher_page_cipher(pJob->ctx, CIPHER_WRITE_CTX, pPg->pgno, CIPHER_ENCRYPT, page_sz,
                                (unsigned char*)pPg->pData, out)!=SQLITE_OK ){
        __atomic_store_n(&pJob->failed, 1, __ATOMIC_RELAXED);
      }
    }
  }
}

static void *raHelperMain(void *unused){
  unsigned seen = 0;
  (void)unused;
  pthread_mutex_lock(&raMutex);
  for(;;){
    RaJob *pJob;
    while( raCurrent==0 || raCurrent->generation==seen ) pthread_cond_wait(&raWake, &raMutex);
    pJob = raCurrent;
    seen = pJob->generation;
    raActive++;
    pthread_mutex_unlock(&raMutex);
    raEncryptClaimed(pJob);
    pthread_mutex_lock(&raMutex);
    if( --raActive==0 ) pthread_cond_broadcast(&raIdle);
  }
  return 0;
}

static void raHelpersStart(void){
  cpu_set_t cpus;
  int allowed = 1, i;
  if( sched_getaffinity(0, sizeof(cpus), &cpus)==0 ) allowed = CPU_COUNT(&cpus);
  for(i=0; i<RA_MAX_HELPERS && i<allowed-1; i++){
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if( pthread_create(&t, &attr, raHelperMain, 0)==0 ){
      pthread_setname_np(t, "ra-pages");
      raHelpers++;
    }
    pthread_attr_destroy(&attr);
  }
}

/* Encrypts the queued pages into their frames' slots of aBuf. */
static int raEncryptFrames(RaFrame *aFrame, int n, u8 *aBuf, int szFrame){
  Pager *pPager = aFrame[0].pPage->pPager;
  codec_ctx *ctx;
  RaJob job;
  int i, rc;
  int bParallel = 0;

  if( pPager->xCodec==sqlite3Codec && n>=RA_PARALLEL_MIN ){
    pthread_once(&raHelpersOnce, raHelpersStart);
    bParallel = raHelpers>0 && pthread_mutex_trylock(&raJobMutex)==0;
  }
  if( !bParallel ){
    for(i=0; i<n; i++){
      void *pData;
#if defined(SQLITE_HAS_CODEC)
      if( (pData = sqlcipherPagerCodec(aFrame[i].pPage))==0 ) return SQLITE_NOMEM_BKPT;
#else
      pData = aFrame[i].pPage->pData;
#endif
      memcpy(aBuf + (sqlite3_int64)i*szFrame + WAL_FRAME_HDRSIZE, pData, szFrame - WAL_FRAME_HDRSIZE);
    }
    return SQLITE_OK;
  }

  /* What the codec checks before every page, once for all of them; and the
  ** first page (salt or plain header before its ciphertext) by the codec
  ** itself. */
  ctx = (codec_ctx*)pPager->pCodec;
  rc = sqlcipher_codec_key_derive(ctx);
  if( rc==SQLITE_OK && sqlcipher_codec_ctx_get_plaintext_header_size(ctx)<0 ) rc = SQLITE_ERROR;
  if( rc!=SQLITE_OK ){
    sqlcipher_codec_ctx_set_error(ctx, rc);
    pthread_mutex_unlock(&raJobMutex);
    return SQLITE_NOMEM_BKPT;
  }
  for(i=0; i<n; i++){
    if( aFrame[i].pPage->pgno==1 ){
      void *pData = sqlcipherPagerCodec(aFrame[i].pPage);
      if( pData==0 ){ pthread_mutex_unlock(&raJobMutex); return SQLITE_NOMEM_BKPT; }
      memcpy(aBuf + (sqlite3_int64)i*szFrame + WAL_FRAME_HDRSIZE, pData, szFrame - WAL_FRAME_HDRSIZE);
    }
  }

  job.aFrame = aFrame;
  job.n = n;
  job.aBuf = aBuf;
  job.szFrame = szFrame;
  job.ctx = ctx;
  job.next = 0;
  job.failed = 0;
  pthread_mutex_lock(&raMutex);
  job.generation = ++raGeneration;
  raCurrent = &job;
  pthread_cond_broadcast(&raWake);
  pthread_mutex_unlock(&raMutex);

  raEncryptClaimed(&job);

  /* Every frame is claimed; the helpers still at work finish theirs. */
  pthread_mutex_lock(&raMutex);
  raCurrent = 0;
  while( raActive>0 ) pthread_cond_wait(&raIdle, &raMutex);
  pthread_mutex_unlock(&raMutex);
  pthread_mutex_unlock(&raJobMutex);
  rc = __atomic_load_n(&job.failed, __ATOMIC_RELAXED) ? SQLITE_ERROR : SQLITE_OK;

  if( rc!=SQLITE_OK ){
    sqlcipher_log(SQLCIPHER_LOG_ERROR, "raEncryptFrames: error encrypting a page of a commit");
    sqlcipher_codec_ctx_set_error(ctx, rc);
    return SQLITE_NOMEM_BKPT;
  }
  SQLCIPHER_FLAG_SET(ctx->flags, CIPHER_FLAG_KEY_USED);
  return SQLITE_OK;
}

static void raWalDropFrames(void){
  RaQueue *q = raQueueGet(0);
  if( q ) q->n = 0;
}

static int raWalFlushFrames(WalWriter *p){
  RaQueue *q = raQueueGet(0);
  int szFrame = p->szPage + WAL_FRAME_HDRSIZE;
  int i, n, rc;
  if( q==0 || q->n==0 ) return SQLITE_OK;
  n = q->n;
  q->n = 0;
  if( q->szBuf < (sqlite3_int64)n*szFrame ){
    sqlite3_int64 sz = (sqlite3_int64)RA_FRAMES_PER_WRITE*szFrame;
    u8 *aNew = (u8*)malloc(sz);
    if( aNew==0 ) return SQLITE_NOMEM_BKPT;
    free(q->aBuf);
    q->aBuf = aNew;
    q->szBuf = sz;
  }
  rc = raEncryptFrames(q->aFrame, n, q->aBuf, szFrame);
  if( rc ) return rc;
  for(i=0; i<n; i++){
    u8 *aFrame = q->aBuf + (sqlite3_int64)i*szFrame;
    walEncodeFrame(p->pWal, q->aFrame[i].pPage->pgno, q->aFrame[i].nTruncate, aFrame + WAL_FRAME_HDRSIZE, aFrame);
  }
  /* The file layer writes at most 128 KiB at a time (a longer write comes
  ** back short, as a full disk): whole frames up to that. */
  {
    int nPerWrite = 0x1ffff / szFrame;
    if( nPerWrite<1 ) nPerWrite = 1;
    for(i=0; i<n; i+=nPerWrite){
      int m = n-i < nPerWrite ? n-i : nPerWrite;
      rc = walWriteToLog(p, q->aBuf + (sqlite3_int64)i*szFrame, m*szFrame, q->aFrame[i].iOffset);
      if( rc ) return rc;
    }
  }
  return SQLITE_OK;
}

/* In place of walWriteOneFrame for the frames a commit appends, which
** follow each other in the file. */
static int raWalQueueFrame(WalWriter *p, PgHdr *pPage, int nTruncate, sqlite3_int64 iOffset){
  int szFrame = p->szPage + WAL_FRAME_HDRSIZE;
  RaQueue *q = raQueueGet(1);
  if( q==0 ) return walWriteOneFrame(p, pPage, nTruncate, iOffset);
  if( q->n>0 && (q->n==RA_FRAMES_PER_WRITE || q->aFrame[0].iOffset + (sqlite3_int64)q->n*szFrame!=iOffset) ){
    int rc = raWalFlushFrames(p);
    if( rc ) return rc;
  }
  q->aFrame[q->n].pPage = pPage;
  q->aFrame[q->n].nTruncate = nTruncate;
  q->aFrame[q->n].iOffset = iOffset;
  q->n++;
  return SQLITE_OK;
}
