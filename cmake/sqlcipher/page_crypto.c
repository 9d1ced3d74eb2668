/* Included at the end of the SQLCipher amalgamation (see SqlcipherBuild.cmake),
** where the OpenSSL provider's functions are in scope.
**
** The provider encrypts, decrypts and authenticates each page through
** OpenSSL 3's generic calls: for every page it fetched the HMAC algorithm
** and the cipher again (a lookup under OpenSSL's global locks), made and
** freed a context for each, keyed them anew, and took one process-wide
** mutex around the random bytes of every page it wrote. Under a batch of
** indexed files that was a third of the writer's time, and the threads
** that encrypt a commit's pages together waited for each other on those
** locks. Here each thread keeps one keyed context per use and only sets
** the next page's IV or starts the MAC again from its key; the bytes are
** those the provider computes (same cipher, key, IV, MAC and input), so
** the file is the same format. Anything these cannot serve goes to the
** provider's own function. */

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>

#define RA_CRYPTO_MAX_KEY 64
#define RA_CRYPTO_RANDOM_AHEAD 1024

typedef struct RaCrypto {
  EVP_MAC_CTX *pMac;
  int macAlgorithm;
  int nMacKey;  /* 0: the context holds no key */
  unsigned char aMacKey[RA_CRYPTO_MAX_KEY];
  EVP_CIPHER_CTX *apCipher[2];  /* by mode: CIPHER_DECRYPT, CIPHER_ENCRYPT */
  int anCipherKey[2];
  unsigned char aaCipherKey[2][RA_CRYPTO_MAX_KEY];
  /* Random bytes drawn ahead, dealt out from the end: OpenSSL's generator
  ** costs about a microsecond a call whatever the length (it updates its
  ** own state after each), and every page written asks for an IV. */
  unsigned char aRandom[RA_CRYPTO_RANDOM_AHEAD];
  int nRandom;           /* bytes of aRandom not yet dealt out */
  unsigned randomFork;   /* raForks when they were drawn */
} RaCrypto;

static pthread_key_t raCryptoKey;
static pthread_once_t raCryptoOnce = PTHREAD_ONCE_INIT;
static int raCryptoKeyMade = 0;
static EVP_MAC *raHmacAlgorithm = 0;
static EVP_CIPHER *raPageCipher = 0;
/* Counts forks: a child inherits its parent thread's bytes drawn ahead,
** which both would then deal out as IVs. */
static volatile unsigned raForks = 0;
static void raCryptoForked(void){ raForks++; }

static void raCryptoFree(void *p){
  RaCrypto *c = (RaCrypto*)p;
  if( c==0 ) return;
  EVP_MAC_CTX_free(c->pMac);
  EVP_CIPHER_CTX_free(c->apCipher[0]);
  EVP_CIPHER_CTX_free(c->apCipher[1]);
  OPENSSL_cleanse(c, sizeof(*c));
  free(c);
}

static void raCryptoSetUp(void){
  raCryptoKeyMade = pthread_key_create(&raCryptoKey, raCryptoFree)==0;
  if( pthread_atfork(0, 0, raCryptoForked)!=0 ) raCryptoKeyMade = 0;
  raHmacAlgorithm = EVP_MAC_fetch(NULL, "HMAC", NULL);
  raPageCipher = EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL);
}

static RaCrypto *raCryptoOfThread(void){
  RaCrypto *c;
  pthread_once(&raCryptoOnce, raCryptoSetUp);
  if( !raCryptoKeyMade ) return 0;
  c = (RaCrypto*)pthread_getspecific(raCryptoKey);
  if( c==0 ){
    c = (RaCrypto*)calloc(1, sizeof(RaCrypto));
    if( c && pthread_setspecific(raCryptoKey, c)!=0 ){ free(c); c = 0; }
  }
  return c;
}

static const char *raHmacDigest(int algorithm){
  switch( algorithm ){
    case SQLCIPHER_HMAC_SHA1: return "sha1";
    case SQLCIPHER_HMAC_SHA256: return "sha256";
    case SQLCIPHER_HMAC_SHA512: return "sha512";
    default: return 0;
  }
}

/* Thread-safe in OpenSSL 3 without the provider's mutex. */
static int raOpensslRandom(void *ctx, void *buffer, int length){
  RaCrypto *c = length>0 && length<=RA_CRYPTO_RANDOM_AHEAD/8 ? raCryptoOfThread() : 0;
  if( c!=0 ){
    if( c->nRandom<length || c->randomFork!=raForks ){
      c->nRandom = 0;
      c->randomFork = raForks;
      if( RAND_bytes(c->aRandom, RA_CRYPTO_RANDOM_AHEAD)==1 ) c->nRandom = RA_CRYPTO_RANDOM_AHEAD;
    }
    if( c->nRandom>=length ){
      c->nRandom -= length;
      memcpy(buffer, c->aRandom + c->nRandom, length);
      OPENSSL_cleanse(c->aRandom + c->nRandom, length);  /* never dealt out twice */
      return SQLITE_OK;
    }
  }
  if( RAND_bytes((unsigned char*)buffer, length)==1 ) return SQLITE_OK;
  return sqlcipher_openssl_random(ctx, buffer, length);
}

static int raOpensslHmac(void *ctx, int algorithm, unsigned char *hmac_key, int key_sz, unsigned char *in, int in_sz,
                         unsigned char *in2, int in2_sz, unsigned char *out){
  RaCrypto *c;
  const char *digest = raHmacDigest(algorithm);
  size_t outlen = 0, macsize;
  if( in==0 ) return SQLITE_ERROR;
  c = raCryptoOfThread();
  if( c==0 || digest==0 || raHmacAlgorithm==0 || key_sz<=0 || key_sz>RA_CRYPTO_MAX_KEY ){
    return sqlcipher_openssl_hmac(ctx, algorithm, hmac_key, key_sz, in, in_sz, in2, in2_sz, out);
  }
  if( c->pMac==0 ){
    c->pMac = EVP_MAC_CTX_new(raHmacAlgorithm);
    c->nMacKey = 0;
    if( c->pMac==0 ) return sqlcipher_openssl_hmac(ctx, algorithm, hmac_key, key_sz, in, in_sz, in2, in2_sz, out);
  }
  if( c->nMacKey!=key_sz || c->macAlgorithm!=algorithm || memcmp(c->aMacKey, hmac_key, key_sz)!=0 ){
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string("digest", (char*)digest, 0);
    params[1] = OSSL_PARAM_construct_end();
    c->nMacKey = 0;
    if( !EVP_MAC_init(c->pMac, hmac_key, key_sz, params) ) return SQLITE_ERROR;
    memcpy(c->aMacKey, hmac_key, key_sz);
    c->nMacKey = key_sz;
    c->macAlgorithm = algorithm;
  }else if( !EVP_MAC_init(c->pMac, NULL, 0, NULL) ){  /* again from the key it holds */
    c->nMacKey = 0;
    return SQLITE_ERROR;
  }
  macsize = EVP_MAC_CTX_get_mac_size(c->pMac);
  if( !EVP_MAC_update(c->pMac, in, in_sz) || (in2!=0 && !EVP_MAC_update(c->pMac, in2, in2_sz))
   || !EVP_MAC_final(c->pMac, out, &outlen, macsize) || outlen!=macsize ){
    c->nMacKey = 0;
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

static int raOpensslCipher(void *ctx, int mode, unsigned char *key, int key_sz, unsigned char *iv, unsigned char *in,
                           int in_sz, unsigned char *out){
  RaCrypto *c = raCryptoOfThread();
  int m = mode==CIPHER_ENCRYPT ? 1 : 0;
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX *e;
  if( c==0 || raPageCipher==0 || key_sz<=0 || key_sz>RA_CRYPTO_MAX_KEY || (mode!=CIPHER_ENCRYPT && mode!=CIPHER_DECRYPT) ){
    return sqlcipher_openssl_cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
  }
  e = c->apCipher[m];
  if( e==0 ){
    e = c->apCipher[m] = EVP_CIPHER_CTX_new();
    c->anCipherKey[m] = 0;
    if( e==0 ) return sqlcipher_openssl_cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
  }
  if( c->anCipherKey[m]!=key_sz || memcmp(c->aaCipherKey[m], key, key_sz)!=0 ){
    c->anCipherKey[m] = 0;
    if( !EVP_CipherInit_ex2(e, raPageCipher, key, iv, m, NULL) || !EVP_CIPHER_CTX_set_padding(e, 0) ) return SQLITE_ERROR;
    memcpy(c->aaCipherKey[m], key, key_sz);
    c->anCipherKey[m] = key_sz;
  }else if( !EVP_CipherInit_ex2(e, NULL, NULL, iv, m, NULL) ){  /* the key's schedule kept, a new IV */
    c->anCipherKey[m] = 0;
    return SQLITE_ERROR;
  }
  if( !EVP_CipherUpdate(e, out, &n1, in, in_sz) || !EVP_CipherFinal_ex(e, out + n1, &n2) || n1 + n2!=in_sz ){
    c->anCipherKey[m] = 0;
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}
